-- Demo data for local runs: one back-office user, six seeding projects (five in the square)
-- with pictures, recruiting tiers and product photos, three open selections
-- with brief and example files, and the team rewards of selection tasks.
-- Talents are created by logging in.

SET NAMES utf8mb4;

INSERT INTO `vorssee_user` (`id`, `user`, `username`, `password`, `real_name`, `role`, `phone`, `email`, `last_login_time`, `user_state`, `created_at`, `updated_at`) VALUES
  (1, 'admin', '运营管理员', '$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy', '王小明', 1, '13800000001', 'ops@example.com', '2024-03-20 09:00:00', 1, '2024-01-02 10:00:00', '2024-03-20 09:00:00');

-- Seeding projects (type 1, open in the square). The first offers fee forms 1 and 3.
INSERT INTO `project_info` (`project_id`, `project_name`, `project_status`, `project_type`, `project_platform`, `project_form`, `talent_type`, `recruit_ddl`, `content_type`, `project_detail`, `apply_num`, `recruit_num`, `enterprise_id`, `product_id`, `created_at`, `updated_at`, `fee_form`, `auto_task_id`, `fail_reason`, `estimated_cost`, `pass_at`, `product_snap`, `product_photo_snap`, `submit_at`) VALUES
  ('3000000101', '春季新品修护精华种草', 4, 1, 1, 1, '美妆护肤达人', '2027-06-30 23:59:59', 1,
   '寄送新品修护精华一瓶，试用7天后发布一篇图文笔记，突出修护和保湿效果。', 0, 20, '100001', 501,
   '2024-03-01 10:00:00', '2024-03-05 10:00:00', '1,3', 1, 0, 20000,  '2024-03-05 10:00:00',
   '{"product_id":501,"product_name":"修护精华液 30ml","product_type":1,"shop_address":"https://shop.example.com/item/501","product_price":299,"product_detail":"积雪草修护，温和不刺激","product_url":"https://shop.example.com/item/501","enterprise_id":"100001","created_at":"2024-02-20 10:00:00","updated_at":"2024-02-20 10:00:00","brand_name":"青禾"}',
   '[{"product_photo_id":50101,"product_id":501,"symbol":1,"photo_url":"https://static.example.com/product/501-main.jpg","photo_uid":"u50101","created_at":"2024-02-20 10:00:00"},{"product_photo_id":50102,"product_id":501,"symbol":2,"photo_url":"https://static.example.com/product/501-detail.jpg","photo_uid":"u50102","created_at":"2024-02-20 10:00:00"}]',
   '2024-03-02 10:00:00'),
  ('3000000102', '无线降噪耳机开箱测评', 6, 1, 2, 2, '数码科技达人', '2027-07-15 23:59:59', 2,
   '发布一条不少于60秒的开箱测评视频，展示降噪和续航表现。', 0, 20, '100002', 502,
   '2024-03-03 10:00:00', '2024-03-06 10:00:00', '2', 2, 0, 30000, '2024-03-06 10:00:00',
   '{"product_id":502,"product_name":"静界 Pro 降噪耳机","product_type":5,"shop_address":"https://shop.example.com/item/502","product_price":899.9,"product_detail":"主动降噪，40小时续航","product_url":"https://shop.example.com/item/502","enterprise_id":"100002","created_at":"2024-02-21 10:00:00","updated_at":"2024-02-21 10:00:00","brand_name":"静界"}',
   '[{"product_photo_id":50201,"product_id":502,"symbol":1,"photo_url":"https://static.example.com/product/502-main.jpg","photo_uid":"u50201","created_at":"2024-02-21 10:00:00"}]',
   '2024-03-04 10:00:00'),
  ('3000000103', '城市咖啡馆探店打卡', 8, 1, 3, 3, '本地生活达人', '2027-05-31 23:59:59', 1,
   '到店品尝招牌拿铁并打卡，发布带定位的图文微博。', 0, 10, '100003', 503,
   '2024-03-04 10:00:00', '2024-03-07 10:00:00', '2,3', 1, 0, 8000, '2024-03-07 10:00:00',
   '{"product_id":503,"product_name":"双人下午茶套餐","product_type":3,"shop_address":"上海市徐汇区示例路88号","product_price":128,"product_detail":"招牌拿铁两杯加甜品一份","product_url":"","enterprise_id":"100003","created_at":"2024-02-22 10:00:00","updated_at":"2024-02-22 10:00:00","brand_name":"拾光咖啡"}',
   '[{"product_photo_id":50301,"product_id":503,"symbol":1,"photo_url":"https://static.example.com/product/503-main.jpg","photo_uid":"u50301","created_at":"2024-02-22 10:00:00"}]',
   '2024-03-05 10:00:00'),
  ('3000000104', '有机燕麦早餐试吃', 5, 1, 1, 1, '美食达人', '2027-06-15 23:59:59', 2,
   '寄送燕麦礼盒，拍摄一条早餐制作短视频。', 0, 30, '100001', 504,
   '2024-03-06 10:00:00', '2024-03-08 10:00:00', '1', 2, 0, 6000, '2024-03-08 10:00:00',
   '{"product_id":504,"product_name":"有机燕麦礼盒","product_type":3,"shop_address":"https://shop.example.com/item/504","product_price":89,"product_detail":"即食有机燕麦片 1kg","product_url":"https://shop.example.com/item/504","enterprise_id":"100001","created_at":"2024-02-23 10:00:00","updated_at":"2024-02-23 10:00:00","brand_name":"青禾"}',
   '[{"product_photo_id":50401,"product_id":504,"symbol":1,"photo_url":"https://static.example.com/product/504-main.jpg","photo_uid":"u50401","created_at":"2024-02-23 10:00:00"},{"product_photo_id":50402,"product_id":504,"symbol":2,"photo_url":"https://static.example.com/product/504-detail.jpg","photo_uid":"u50402","created_at":"2024-02-23 10:00:00"}]',
   '2024-03-07 10:00:00');

INSERT INTO `project_photo` (`project_photo_id`, `photo_url`, `photo_uid`, `project_id`, `created_at`, `file_name`) VALUES
  (1, 'https://static.example.com/project/3000000101-1.jpg', 'pp1', '3000000101', '2024-03-01 10:00:00', '精华主图.jpg'),
  (2, 'https://static.example.com/project/3000000101-2.jpg', 'pp2', '3000000101', '2024-03-01 10:00:00', '使用示例.jpg'),
  (3, 'https://static.example.com/project/3000000102-1.jpg', 'pp3', '3000000102', '2024-03-03 10:00:00', '耳机主图.jpg'),
  (4, 'https://static.example.com/project/3000000103-1.jpg', 'pp4', '3000000103', '2024-03-04 10:00:00', '门店外景.jpg'),
  (5, 'https://static.example.com/project/3000000103-2.jpg', 'pp5', '3000000103', '2024-03-04 10:00:00', '招牌拿铁.jpg'),
  (6, 'https://static.example.com/project/3000000104-1.jpg', 'pp6', '3000000104', '2024-03-06 10:00:00', '燕麦礼盒.jpg');

-- Recruiting tiers; fan ranges line up with the price list of reference.sql.
INSERT INTO `recruit_strategy` (`recruit_strategy_id`, `fee_form`, `strategy_id`, `followers_low`, `followers_up`, `recruit_number`, `offer`, `t_offer`, `project_id`, `service_charge`) VALUES
  (1, 1, 1, 0, 10000, 10, 0, 0, '3000000101', 80.5),
  (2, 3, 2, 10000, 100000, 10, 0, 0, '3000000101', 0),
  (3, 2, 1, 0, 10000, 15, 500, 450, '3000000102', 0),
  (4, 2, 2, 10000, 100000, 5, 1200, 1056, '3000000102', 0),
  (5, 2, 1, 0, 10000, 6, 199.90, 179.91, '3000000103', 0),
  (6, 3, 2, 10000, 100000, 4, 0, 0, '3000000103', 0),
  (7, 1, 1, 0, 10000, 30, 0, 0, '3000000104', 50);

INSERT INTO `vorssee_product_photo` (`product_photo_id`, `product_id`, `symbol`, `photo_url`, `photo_uid`, `created_at`) VALUES
  (50101, 501, 1, 'https://static.example.com/product/501-main.jpg', 'u50101', '2024-02-20 10:00:00'),
  (50102, 501, 2, 'https://static.example.com/product/501-detail.jpg', 'u50102', '2024-02-20 10:00:00'),
  (50201, 502, 1, 'https://static.example.com/product/502-main.jpg', 'u50201', '2024-02-21 10:00:00'),
  (50301, 503, 1, 'https://static.example.com/product/503-main.jpg', 'u50301', '2024-02-22 10:00:00'),
  (50401, 504, 1, 'https://static.example.com/product/504-main.jpg', 'u50401', '2024-02-23 10:00:00'),
  (50402, 504, 2, 'https://static.example.com/product/504-detail.jpg', 'u50402', '2024-02-23 10:00:00'),
  (60101, 601, 1, 'https://static.example.com/product/601-main.jpg', 'u60101', '2024-03-10 10:00:00'),
  (60201, 602, 1, 'https://static.example.com/product/602-main.jpg', 'u60201', '2024-03-11 10:00:00'),
  (60301, 603, 1, 'https://static.example.com/product/603-main.jpg', 'u60301', '2024-03-12 10:00:00');

-- Two more seeding projects: a fixed-fee Xiaohongshu project priced by the
-- price list of reference.sql, and a special project (type 2: signed up
-- without pricing, not listed in the square) on Kuaishou.
INSERT INTO `project_info` (`project_id`, `project_name`, `project_status`, `project_type`, `project_platform`, `project_form`, `talent_type`, `recruit_ddl`, `content_type`, `project_detail`, `apply_num`, `recruit_num`, `enterprise_id`, `product_id`, `created_at`, `updated_at`, `fee_form`, `auto_task_id`, `fail_reason`, `estimated_cost`, `pass_at`, `product_snap`, `product_photo_snap`, `submit_at`) VALUES
  ('3000000105', '轻薄羽绒服穿搭分享', 4, 1, 1, 1, '时尚穿搭达人', '2027-06-20 23:59:59', 1,
   '寄送羽绒服一件，发布一篇三套穿搭的图文笔记。', 0, 12, '100004', 505,
   '2024-03-08 10:00:00', '2024-03-09 10:00:00', '2', 1, 0, 12000, '2024-03-09 10:00:00',
   '{"product_id":505,"product_name":"轻暖短款羽绒服","product_type":2,"shop_address":"https://shop.example.com/item/505","product_price":599,"product_detail":"90%白鸭绒，仅重300克","product_url":"https://shop.example.com/item/505","enterprise_id":"100004","created_at":"2024-02-24 10:00:00","updated_at":"2024-02-24 10:00:00","brand_name":"北屿"}',
   '[{"product_photo_id":50501,"product_id":505,"symbol":1,"photo_url":"https://static.example.com/product/505-main.jpg","photo_uid":"u50501","created_at":"2024-02-24 10:00:00"}]',
   '2024-03-08 12:00:00'),
  ('3000000106', '智能跳绳专项体验', 5, 2, 4, 1, '运动健身达人', '2027-08-01 23:59:59', 2,
   '寄送智能跳绳，拍摄一条连续跳绳挑战短视频。', 0, 8, '100002', 506,
   '2024-03-09 10:00:00', '2024-03-10 10:00:00', '2', 2, 0, 4000, '2024-03-10 10:00:00',
   '{"product_id":506,"product_name":"计数智能跳绳","product_type":6,"shop_address":"https://shop.example.com/item/506","product_price":149,"product_detail":"APP 同步计数与卡路里","product_url":"https://shop.example.com/item/506","enterprise_id":"100002","created_at":"2024-02-25 10:00:00","updated_at":"2024-02-25 10:00:00","brand_name":"跃动"}',
   '[{"product_photo_id":50601,"product_id":506,"symbol":1,"photo_url":"https://static.example.com/product/506-main.jpg","photo_uid":"u50601","created_at":"2024-02-25 10:00:00"}]',
   '2024-03-09 12:00:00');

INSERT INTO `project_photo` (`project_photo_id`, `photo_url`, `photo_uid`, `project_id`, `created_at`, `file_name`) VALUES
  (7, 'https://static.example.com/project/3000000105-1.jpg', 'pp7', '3000000105', '2024-03-08 10:00:00', '羽绒服主图.jpg'),
  (8, 'https://static.example.com/project/3000000105-2.jpg', 'pp8', '3000000105', '2024-03-08 10:00:00', '穿搭示例.jpg'),
  (9, 'https://static.example.com/project/3000000106-1.jpg', 'pp9', '3000000106', '2024-03-09 10:00:00', '跳绳主图.jpg');

INSERT INTO `recruit_strategy` (`recruit_strategy_id`, `fee_form`, `strategy_id`, `followers_low`, `followers_up`, `recruit_number`, `offer`, `t_offer`, `project_id`, `service_charge`) VALUES
  (8, 2, 1, 0, 10000, 8, 300, 270, '3000000105', 0),
  (9, 2, 2, 10000, 100000, 4, 800, 704, '3000000105', 0),
  (10, 2, 1, 0, 100000, 8, 200, 200, '3000000106', 0);

INSERT INTO `vorssee_product_photo` (`product_photo_id`, `product_id`, `symbol`, `photo_url`, `photo_uid`, `created_at`) VALUES
  (50501, 505, 1, 'https://static.example.com/product/505-main.jpg', 'u50501', '2024-02-24 10:00:00'),
  (50601, 506, 1, 'https://static.example.com/product/506-main.jpg', 'u50601', '2024-02-24 10:00:00');

-- Selections open in the square. The first ships samples (sample mode 2).
INSERT INTO `vorssee_selection_info` (`selection_id`, `selection_name`, `enterprise_id`, `product_id`, `content_type`, `selection_status`, `task_mode`, `platform`, `sample_mode`, `product_url`, `sample_num`, `remain_num`, `commission_rate`, `estimated_cost`, `task_reward`, `sample_condition`, `reward_condition`, `settlement_amount`, `task_ddl`, `detail`, `product_snap`, `product_photo_snap`, `created_at`, `updated_at`, `submit_at`, `pass_at`, `auto_task_id`, `product_category`) VALUES
  ('4000000201', '夏季清透防晒喷雾', '100001', 601, 1, 6, 1, 1, 2, 'https://shop.example.com/item/601', 30, 20, 12.5, 5000, 50,
   '小红书粉丝数1000以上', '发布笔记并挂商品链接，7天内成交5单可得悬赏', 0, '2027-08-31 23:59:59',
   '防晒喷雾带货，免费领样。',
   '{"product_id":601,"product_name":"清透防晒喷雾 SPF50","product_type":1,"shop_address":"https://shop.example.com/item/601","product_price":79.9,"product_detail":"轻薄不黏腻","product_url":"https://shop.example.com/item/601","enterprise_id":"100001","created_at":"2024-03-10 10:00:00","updated_at":"2024-03-10 10:00:00","brand_name":"青禾"}',
   '[{"product_photo_id":60101,"product_id":601,"symbol":1,"photo_url":"https://static.example.com/product/601-main.jpg","photo_uid":"u60101","created_at":"2024-03-10 10:00:00"}]',
   '2024-03-10 10:00:00', '2024-03-12 10:00:00', '2024-03-11 10:00:00', '2024-03-12 10:00:00', 1, 1),
  ('4000000202', '便携无线榨汁杯', '100002', 602, 1, 7, 2, 2, 1, 'https://shop.example.com/item/602', 0, 0, 20, 3000, 30,
   '无需领样', '视频挂车，按成交金额计算佣金', 0, '2027-09-30 23:59:59',
   '榨汁杯带货，自购样品后返款。',
   '{"product_id":602,"product_name":"随行榨汁杯 350ml","product_type":5,"shop_address":"https://shop.example.com/item/602","product_price":129,"product_detail":"USB充电，一键榨汁","product_url":"https://shop.example.com/item/602","enterprise_id":"100002","created_at":"2024-03-11 10:00:00","updated_at":"2024-03-11 10:00:00","brand_name":"鲜活"}',
   '[{"product_photo_id":60201,"product_id":602,"symbol":1,"photo_url":"https://static.example.com/product/602-main.jpg","photo_uid":"u60201","created_at":"2024-03-11 10:00:00"}]',
   '2024-03-11 10:00:00', '2024-03-13 10:00:00', '2024-03-12 10:00:00', '2024-03-13 10:00:00', 2, 5),
  ('4000000203', '宠物冻干零食', '100003', 603, 2, 8, 1, 1, 1, 'https://shop.example.com/item/603', 0, 0, 15, 2000, 20,
   '无需领样', '发布视频笔记并挂商品链接', 0, '2027-07-31 23:59:59',
   '冻干零食带货，猫狗通用。',
   '{"product_id":603,"product_name":"鸡肉冻干 200g","product_type":8,"shop_address":"https://shop.example.com/item/603","product_price":59,"product_detail":"单一肉源，无添加","product_url":"https://shop.example.com/item/603","enterprise_id":"100003","created_at":"2024-03-12 10:00:00","updated_at":"2024-03-12 10:00:00","brand_name":"毛孩优选"}',
   '[{"product_photo_id":60301,"product_id":603,"symbol":1,"photo_url":"https://static.example.com/product/603-main.jpg","photo_uid":"u60301","created_at":"2024-03-12 10:00:00"}]',
   '2024-03-12 10:00:00', '2024-03-14 10:00:00', '2024-03-13 10:00:00', '2024-03-14 10:00:00', 1, 8);

INSERT INTO `vorssee_sec_brief` (`section_brief_id`, `file_url`, `file_uid`, `selection_id`, `created_at`, `file_name`) VALUES
  (1, 'https://static.example.com/brief/4000000201-1.pdf', 'b1', '4000000201', '2024-03-10 10:00:00', '防晒喷雾带货说明.pdf'),
  (2, 'https://static.example.com/brief/4000000201-2.jpg', 'b2', '4000000201', '2024-03-10 10:00:00', '卖点图.jpg'),
  (3, 'https://static.example.com/brief/4000000202-1.pdf', 'b3', '4000000202', '2024-03-11 10:00:00', '榨汁杯带货说明.pdf');

INSERT INTO `vorssee_sec_example` (`example_id`, `file_url`, `file_uid`, `selection_id`, `created_at`, `file_name`) VALUES
  (1, 'https://static.example.com/example/4000000201-1.jpg', 'e1', '4000000201', '2024-03-10 10:00:00', '优秀笔记示例.jpg'),
  (2, 'https://static.example.com/example/4000000202-1.mp4', 'e2', '4000000202', '2024-03-11 10:00:00', '优秀视频示例.mp4');

-- Team rewards of selection tasks; the third selection matches no row.
INSERT INTO `vorssee_team_reward_config` (`id`, `project_type`, `platform`, `task_form`, `content_form`, `reward_reason`, `point`, `money`, `create_at`) VALUES
  (1, 2, 1, 4, 1, 0, 10, 5, '2024-03-01 10:00:00'),
  (2, 2, 2, 5, 1, 0, 20, 8, '2024-03-01 10:00:00');
